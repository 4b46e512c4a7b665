import { createApp } from 'vue';
import './fonts.css';
import './style.css';
import App from './App.vue';

createApp(App).mount('#app');
